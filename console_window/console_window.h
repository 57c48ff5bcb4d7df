// Process-wide state and start-up steps of the console window: the message buffer and the widget tree.
#pragma once
#include <X11/Intrinsic.h>

// 1999 message bytes at most are taken from the command line.
const int kMessageBytes = 1999;
// The longest form of the replacement character that stands in for a byte the locale cannot read.
const int kReplacementMaxBytes = 3;
// Room for the taken message with every byte replaced, always followed by a NUL.
const int kMessageBufferSize = kMessageBytes * kReplacementMaxBytes + 1;

extern char messageBuffer[kMessageBufferSize];
extern XtAppContext appContext;
extern Widget topLevel;
extern Widget mainBox;
extern Widget messageText;
extern Widget dismissButton;

// Takes the first argument (or the built-in text) into messageBuffer, before the toolkit rewrites argv.
void consoleTakeMessage(int argc, char** argv);

// Has the toolkit take the locale from the environment when it initialises; call before it does.
void consoleTakeLocale();

// After the toolkit's initialisation, when the resources make messageText take multibyte text: makes
// messageBuffer readable in the locale, or keeps the text area drawing bytes where the locale has no
// multibyte characters.
void consoleFitMessage();

// Replaces each byte of messageBuffer that is no character of the locale (or ends the text inside one) with
// the locale's replacement character, or '?' where it has none.
void consoleReplaceUnreadableBytes();

// Creates mainBox, messageText and dismiss_button under topLevel and hooks up dismissCallback.
void consoleBuildWidgets();

void dismissCallback(Widget widget, XtPointer clientData, XtPointer callData);
