/* Exits with its argument count: tells the suite what argc a child started with no argument
 * vector at all really gets on this kernel. */
int main(int argc, char **argv)
{
    (void)argv;
    return argc;
}
