#include "installation/fileoptaskspecification.h"

FastFileOpTaskSpecification::FastFileOpTaskSpecification(const QString &path, Installer *installer,
                                                         QObject *parent, qreal weight)
    : TaskSpecification(parent, weight)
    , m_Installer(installer)
    , m_Path(path)
{
}

void FastFileOpTaskSpecification::execute()
{
    setRunning();
    if (doOp())
        reportFinished();
    else
        reportFailed();
}
