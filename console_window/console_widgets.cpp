// The console's widget tree: a Box holding the read-only message text and the Dismiss button.
#include "console_window.h"

#include <cstdlib>
#include <cstring>
#include <X11/StringDefs.h>
#include <X11/Xaw/AsciiText.h>
#include <X11/Xaw/Box.h>
#include <X11/Xaw/Command.h>

XtAppContext appContext;
Widget topLevel;
Widget mainBox;
Widget messageText;
Widget dismissButton;

void dismissCallback(Widget, XtPointer, XtPointer) {
    XtDestroyApplicationContext(appContext);
    exit(0);
}

// The toolkit reads every variable-list value as an XtArgVal, so numbers are widened before they are passed.
void consoleBuildWidgets() {
    mainBox = XtVaCreateManagedWidget("mainBox", boxWidgetClass, topLevel, static_cast<char*>(nullptr));
    int length = static_cast<int>(strlen(messageBuffer));
    messageText = XtVaCreateManagedWidget(
        "messageText", asciiTextWidgetClass, mainBox, XtNheight, static_cast<XtArgVal>(100), XtNwidth,
        static_cast<XtArgVal>(400), XtNtype, static_cast<XtArgVal>(XawAsciiString), XtNscrollVertical,
        static_cast<XtArgVal>(XawtextScrollAlways), XtNscrollHorizontal,
        static_cast<XtArgVal>(XawtextScrollWhenNeeded), XtNstring, messageBuffer, XtNlength,
        static_cast<XtArgVal>(length), static_cast<char*>(nullptr));
    dismissButton = XtVaCreateManagedWidget("dismiss_button", commandWidgetClass, mainBox, XtNlabel,
                                            "Dismiss", static_cast<char*>(nullptr));
    XtAddCallback(dismissButton, XtNcallback, dismissCallback, nullptr);
}
