// Code-module fixture, first object: the COMDAT copies that must be kept, weak
// definitions, a call through an "__imp_" cell, a function placed in ".text$x", and data
// in .rdata, .data and .bss. probe() reports what each of them resolved to.
extern "C" {
__declspec(dllimport) int imported_fn(int x);
int shared_from_b(void);
__attribute__((weak)) int weak_fn(void)
{
    return 10;
} // app_b's strong copy wins
__attribute__((weak)) int weak_only(void)
{
    return 11;
} // no strong copy anywhere
__declspec(selectany) int shared_data = 1; // app_b's copy holds 2
int zeroed[64];
const char message[] = "kept";
int counter = 5;

// Laid out after every plain .text section; calls out, so it has unwind data that
// lands in .pdata before app_b's entries.
__attribute__((noinline, section(".text$x"))) int late_fn(int x)
{
    return imported_fn(x) + 100;
}
}

// app_b's copy adds 2; this object comes first, so its copy is the one kept. It calls
// out, so its unwind data sits in associative COMDAT sections that go with it.
__attribute__((noinline)) inline int shared_fn(int x)
{
    return imported_fn(x) + 1;
}

extern "C" int probe(int which)
{
    switch (which) {
    case 0: return shared_fn(1);
    case 1: return weak_fn();
    case 2: return weak_only();
    case 3: return imported_fn(3);
    case 4: return shared_data;
    case 5: return late_fn(4);
    case 6: return message[0];
    case 7: return ++zeroed[5];
    case 8: return counter;
    case 9: return shared_from_b();
    }
    return -1;
}
