// One writer of the installation run on its own, so that a test can kill it while it writes:
//   installation-producer copy|gzip SOURCE DESTINATION
// writes DESTINATION's produced file as the replacement of an installed file does.
#include "installation/producedfile.h"
#include "installation/producefiletaskspecification.h"

#include <QString>

#include <cstring>

int main(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    const QString src = QString::fromLocal8Bit(argv[2]), dst = QString::fromLocal8Bit(argv[3]);
    Production production;
    if (std::strcmp(argv[1], "copy") == 0)
        production = Production::Copy;
    else if (std::strcmp(argv[1], "gzip") == 0)
        production = Production::Gunzip;
    else
        return 2;
    ProducedFile file(dst);
    QString reason;
    return produceFile(production, src, QString(), &file, &reason) ? 0 : 1;
}
