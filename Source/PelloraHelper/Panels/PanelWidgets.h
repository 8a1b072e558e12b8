// Small pieces the panels build their windows from.
#pragma once

#include <QString>

#include <string>

class QFrame;
class QLabel;
class QWidget;

// A UTF-8 text as a QString.
QString ToQString(const std::string& text);

// A label that shows its text literally, never as markup.
QLabel* PlainLabel(QWidget* parent, const char* objectName);

// A frame filling a frameless window (a panel or popup has no window frame of its own);
// the window's content goes inside it.
QFrame* FramedContent(QWidget* window);
