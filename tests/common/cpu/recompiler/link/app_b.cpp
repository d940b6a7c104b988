// Code-module fixture, second object: the strong definitions and the COMDAT duplicates
// that must be discarded.
extern "C" {
int weak_fn(void)
{
    return 20;
}
int imported_fn(int x)
{
    return x * 3;
}
__declspec(selectany) int shared_data = 2;
}

__attribute__((noinline)) inline int shared_fn(int x)
{
    return imported_fn(x) + 2;
}

extern "C" int shared_from_b(void)
{
    return shared_fn(1);
}
