/* Lua 5.4 (Debian's lua5.4 sources) run on the guest: an interpreter state with the base,
 * string, table, math, coroutine and utf8 libraries (no io or os: the guest has no files),
 * running a workload script of ours that checks its own results. It prints one line per
 * part and "lua: ok" when every check held; the output must equal qemu-aarch64's run of
 * the same program. GUEST_REPEAT repeats the workload (for timing the run). */
#include <stdio.h>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"

#ifndef GUEST_REPEAT
/* This is the number of rounds and has to expand to a plain number, because its text is pasted
   into the Lua source as the value of repeat_count. */
#define GUEST_REPEAT 1
#endif
/* The # operator turns its argument into a string without expanding it, so STR2(GUEST_REPEAT) on
   its own would give the macro's name. */
#define STR2(x) #x
/* This extra step expands the argument before STR2 quotes it, so GUEST_REPEAT arrives as "1". The
   bare name would be an undefined global in Lua, and the round loop would fail on a nil limit. */
#define STR(x) STR2(x)

/* The pieces join into one chunk, so each must end in a space or line break wherever two Lua words
   would otherwise run together. fib, sieve, sorting, coroutines, objects, pcall and utf8 are
   checked against fixed answers. The strings and floats results are only printed, so a wrong value
   there shows up only when the output is compared. In objects, -i // 2 negates first and rounds
   down: i = 3 gives -2, which is why the expected y is -625025000. The chunk returns its count of
   failed checks. */
static const char k_script[] = "local repeat_count = " STR(
    GUEST_REPEAT) "\n"
                  "local failed = 0\n"
                  "local function check(ok, what) if not ok then failed = failed + 1; "
                  "print('FAILED: ' .. what) end end\n"
                  "local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) "
                  "end\n"
                  "local function sieve(n)\n"
                  "  local is = {} for i = 2, n do is[i] = true end\n"
                  "  for i = 2, n do if is[i] then for j = i * i, n, i do is[j] = false end end "
                  "end\n"
                  "  local c = 0 for i = 2, n do if is[i] then c = c + 1 end end return c end\n"
                  "local function strings(n)\n"
                  "  local parts = {}\n"
                  "  for i = 1, n do parts[#parts + 1] = string.format('%d:%x:%s', i, i * 7919, "
                  "('ab'):rep(i % 5)) end\n"
                  "  local s = table.concat(parts, ',')\n"
                  "  local words = 0 for w in s:gmatch('%x+') do words = words + 1 end\n"
                  "  local r = s:gsub('ab', 'BA')\n"
                  "  local h = 0 for i = 1, #r do h = (h * 31 + r:byte(i)) % 4294967296 end\n"
                  "  return #s, words, h end\n"
                  "local function sorting(n)\n"
                  "  local t, x = {}, 12345\n"
                  "  for i = 1, n do x = (x * 1103515245 + 12345) % 2147483648; t[i] = x end\n"
                  "  table.sort(t, function(a, b) return a > b end)\n"
                  "  for i = 2, n do if t[i - 1] < t[i] then return false end end return true, "
                  "t[1], t[n] end\n"
                  "local function floats(n)\n"
                  "  local s = 0.0\n"
                  "  for i = 1, n do s = s + math.sqrt(i) * math.sin(i * 0.001) / (1 + "
                  "math.abs(math.cos(i))) end\n"
                  "  return string.format('%.10g', s) end\n"
                  "local function coroutines(n)\n"
                  "  local gen = coroutine.wrap(function() for i = 1, n do coroutine.yield(i * i) "
                  "end end)\n"
                  "  local s = 0 for i = 1, n do s = s + gen() end return s end\n"
                  "local function objects(n)\n"
                  "  local Point = {} Point.__index = Point\n"
                  "  function Point.new(x, y) return setmetatable({x = x, y = y}, Point) end\n"
                  "  function Point.__add(a, b) return Point.new(a.x + b.x, a.y + b.y) end\n"
                  "  local p = Point.new(0, 0)\n"
                  "  for i = 1, n do p = p + Point.new(i, -i // 2) end return p.x, p.y end\n"
                  "for round = 1, repeat_count do\n"
                  "  local f = fib(24) check(f == 46368, 'fib')\n"
                  "  local primes = sieve(200000) check(primes == 17984, 'sieve')\n"
                  "  local len, words, h = strings(20000)\n"
                  "  local sorted, hi, lo = sorting(30000) check(sorted, 'sort')\n"
                  "  local fl = floats(100000)\n"
                  "  local co = coroutines(20000) check(co == 2666866670000, 'coroutines')\n"
                  "  local px, py = objects(50000) check(px == 1250025000 and py == -625025000, "
                  "'objects')\n"
                  "  local ok, err = pcall(function() error({code = 42}) end) check(not ok and "
                  "err.code == 42, 'pcall')\n"
                  "  local u = utf8.char(72, 228, 8364, 128512) check(utf8.len(u) == 4, 'utf8')\n"
                  "  if round == repeat_count then\n"
                  "    print('fib', f) print('primes', primes) print('strings', len, words, h)\n"
                  "    print('sort', hi, lo) print('floats', fl) print('coroutines', co)\n"
                  "    print('objects', px, py) print('utf8', #u)\n"
                  "    print(string.format('format %5.2f|%-6s|%q|%g', math.pi, 'x', 'a\\nb', 1e300 "
                  "* 10))\n"
                  "  end\n"
                  "end\n"
                  "print(failed == 0 and 'lua: ok' or ('lua: ' .. failed .. ' checks FAILED'))\n"
                  "return failed\n";

/* Returns 0 only when the script ran to its end with no failed check. A missing state, a load or
   run error and a failed check all give 1. */
int guest_main(void)
{
    lua_State *L = luaL_newstate();
    if (!L) {
        puts("lua: no state");
        return 1;
    }
    /* Libraries are opened one by one from this table, as luaL_openlibs would also bring in io and
       os. A script that needs another library needs a row here. */
    static const luaL_Reg libs[] = {
        {LUA_GNAME, luaopen_base},          {LUA_STRLIBNAME, luaopen_string},
        {LUA_TABLIBNAME, luaopen_table},    {LUA_MATHLIBNAME, luaopen_math},
        {LUA_COLIBNAME, luaopen_coroutine}, {LUA_UTF8LIBNAME, luaopen_utf8}};
    for (size_t i = 0; i < sizeof libs / sizeof libs[0]; i++) {
        /* The last argument, 1, also stores the module in a global of that name, which is how the
           script finds string, table and the others. */
        luaL_requiref(L, libs[i].name, libs[i].func, 1);
        /* luaL_requiref leaves the module on the stack, so it is popped to keep the stack level
           from one library to the next. */
        lua_pop(L, 1);
    }
    /* A failed load skips the call, and either failure leaves its message on top of the stack. The
       || reduces the status to 0 or 1, so the kind of error is lost. The size leaves out the
       terminating zero byte, and the "=" makes Lua show the chunk name as plain "workload" in
       messages. */
    int rc =
        luaL_loadbuffer(L, k_script, sizeof k_script - 1, "=workload") || lua_pcall(L, 0, 1, 0);
    if (rc) {
        /* The message belongs to the state, so it is printed before lua_close frees it. */
        printf("lua: error: %s\n", lua_tostring(L, -1));
        lua_close(L);
        return 1;
    }
    /* The script's single return value is on top of the stack and has to be read before the state
       is closed. */
    int failed = (int)lua_tointeger(L, -1);
    lua_close(L);
    return failed != 0;
}
