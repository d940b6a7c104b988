/* Control flow of every kind that discovery and code generation must follow: a switch
 * dense enough for a jump table, calls through function pointers, tail calls, recursion,
 * a callee that does not return, and a loop over all of them. */
typedef unsigned long u64;

void write_out(const char *s, u64 n);
__attribute__((noreturn)) void exit_now(int status);

void *memset(void *d, int v, u64 n)
{
    volatile unsigned char *p = d;
    while (n--)
        *p++ = (unsigned char)v;
    return d;
}

void *memcpy(void *d, const void *s, u64 n)
{
    volatile unsigned char *p = d;
    const unsigned char *q = s;
    while (n--)
        *p++ = *q++;
    return d;
}

static void put(const char *s)
{
    u64 n = 0;
    while (s[n])
        n++;
    write_out(s, n);
}

static void put_num(const char *key, u64 v)
{
    char b[24];
    int i = 23;
    b[i] = 0;
    do
        b[--i] = (char)('0' + v % 10);
    while (v /= 10);
    put(key);
    put(b + i);
    put("\n");
}

__attribute__((noinline)) u64 classify(u64 x)
{
    switch (x % 17) {
    case 0: return x * 3 + 1;
    case 1: return x ^ 0x55;
    case 2: return x << 2;
    case 3: return x / 3;
    case 4: return x + 1000;
    case 5: return ~x & 0xFFFF;
    case 6: return x * x;
    case 7: return x - 7;
    case 8: return x | 0x100;
    case 9: return x >> 1;
    case 10: return x * 10;
    case 11: return x + 11;
    case 12: return x & 12;
    case 13: return x * 13 + 13;
    case 14: return x % 14;
    case 15: return x ^ 0xF0F0;
    default: return 42;
    }
}

__attribute__((noinline)) u64 op_add(u64 a, u64 b)
{
    return a + b;
}
__attribute__((noinline)) u64 op_mul(u64 a, u64 b)
{
    return a * b;
}
__attribute__((noinline)) u64 op_sub(u64 a, u64 b)
{
    return a - b;
}
u64 (*const k_ops[3])(u64, u64) = {op_add, op_mul, op_sub};

__attribute__((noinline)) u64 fib(u64 n)
{
    return n < 2 ? n : fib(n - 1) + fib(n - 2);
}

/* Calls in tail position: at -O2 and -Os these become plain branches. */
__attribute__((noinline)) u64 twice(u64 x)
{
    return op_add(x, x);
}
__attribute__((noinline)) u64 hop(u64 x, u64 depth)
{
    if (!depth)
        return twice(x);
    return hop(x + 1, depth - 1);
}

__attribute__((noinline, noreturn)) void fail(const char *why)
{
    put(why);
    exit_now(9);
}

__attribute__((noinline)) u64 checked(u64 x)
{
    if (x > 1000000000)
        fail("checked: too large\n");
    return x + 1;
}

int main(void)
{
    u64 sum = 0;
    for (u64 i = 0; i < 40; i++) {
        sum += classify(i);
        sum = k_ops[i % 3](sum, i + 1);
        sum = checked(sum % 100000);
    }
    put_num("sum=", sum);
    put_num("fib=", fib(15));
    put_num("hop=", hop(5, 20));
    put("done\n");
    exit_now(7);
}
