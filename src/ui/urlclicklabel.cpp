/*
 * Keeps an address and passes it to the desktop's handler when a mouse button goes down.
 */
#include "ui/urlclicklabel.h"

#include <QDesktopServices>
#include <QUrl>

UrlClickLabel::UrlClickLabel(QWidget *parent)
    : QLabel(parent)
{
}

void UrlClickLabel::setUrl(const QString &url)
{
    m_Url = url;
}

void UrlClickLabel::mousePressEvent(QMouseEvent *)
{
    QDesktopServices::openUrl(QUrl(m_Url, QUrl::TolerantMode));
}
