; Code-module fixture from llc: an exported function reading a global. The dllexport
; adds a linker-directive section, which the linker leaves out.
@base = dso_local global i32 40, align 4

define dllexport i32 @answer() {
  %v = load i32, ptr @base, align 4
  %r = add i32 %v, 2
  ret i32 %r
}
