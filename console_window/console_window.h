// Process-wide state and start-up steps of the console window: the message buffer and the widget tree.
#pragma once
#include <X11/Intrinsic.h>

// 1999 message bytes at most, always followed by a NUL.
const int kMessageBufferSize = 2000;

extern char messageBuffer[kMessageBufferSize];
extern XtAppContext appContext;
extern Widget topLevel;
extern Widget mainBox;
extern Widget messageText;
extern Widget dismissButton;

// Takes the first argument (or the built-in text) into messageBuffer, before the toolkit rewrites argv.
void console_take_message(int argc, char** argv);

// Creates mainBox, messageText and dismiss_button under topLevel and hooks up dismissCallback.
void console_build_widgets();

void dismissCallback(Widget widget, XtPointer clientData, XtPointer callData);
