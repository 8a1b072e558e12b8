/*
 * Helpers that convert text and build the label and frame the panels share.
 */
#include "PelloraHelper/Panels/PanelWidgets.h"

#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

QString ToQString(const std::string& text)
{
    return QString::fromStdString(text);
}

QLabel* PlainLabel(QWidget* parent, const char* objectName)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(objectName));
    // Automatic detection would show "<b>A1</b>" as a bold A1.
    label->setTextFormat(Qt::PlainText);
    return label;
}

QFrame* FramedContent(QWidget* window)
{
    // The window must not have a layout yet, as Qt refuses a second one.
    auto* outer = new QVBoxLayout(window);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* frame = new QFrame(window);
    frame->setFrameShape(QFrame::StyledPanel);
    outer->addWidget(frame);
    return frame;
}
