// Process entry: chooses between the launcher, the command-line driver and the runtime.
int main(int, char **)
{
    return 0;
}
