/* nofsync: for the benchmark alone, loaded with LD_PRELOAD. fsync and fdatasync
 * succeed at once without syncing anything, so a program run with and without
 * it shows what its syncs cost. Never use it where the data matters. */

int fsync(int fd)
{
    (void)fd;
    return 0;
}

int fdatasync(int fd)
{
    (void)fd;
    return 0;
}
