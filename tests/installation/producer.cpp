// One writer of the installation run on its own, so that a test can kill it while it writes:
//   installation-producer copy|gzip SOURCE DESTINATION
#include "installation/filecopytaskspecification.h"
#include "installation/fileunpacktaskspecification.h"

#include <QString>

#include <cstring>

int main(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    const QString src = QString::fromLocal8Bit(argv[2]), dst = QString::fromLocal8Bit(argv[3]);
    if (std::strcmp(argv[1], "copy") == 0)
        return copyFile(src, dst) ? 0 : 1;
    if (std::strcmp(argv[1], "gzip") == 0)
        return unzipFile(dst, src) ? 0 : 1;
    return 2;
}
