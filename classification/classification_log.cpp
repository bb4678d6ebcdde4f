/*
 * Writes a message to Qt's warning stream without adding quotes.
 */
#include "classification_log.h"

#include <QDebug>

void classificationLog(const QString &message) {
    qWarning().noquote() << message;
}
