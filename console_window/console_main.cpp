// Entry of the console window: takes the message and the locale, opens the display, builds and shows the
// window, waits.
#include "console_window.h"

#include <X11/Shell.h>
#include <X11/StringDefs.h>

int main(int argc, char** argv) {
    consoleTakeMessage(argc, argv);
    consoleTakeLocale();
    topLevel = XtVaAppInitialize(&appContext, "VEridivud", nullptr, 0, &argc, argv, nullptr, XtNtitle,
                                 "Zuvelon X3D/VRML Console:", XtNiconName,
                                 "Zuvelon Console:", static_cast<char*>(nullptr));
    consoleFitMessage();
    consoleBuildWidgets();
    XtRealizeWidget(topLevel);
    XtAppMainLoop(appContext);
    return 0;
}
