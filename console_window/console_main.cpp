// Entry of the console window: takes the message and the locale, opens the display, builds and shows the
// window, waits.
#include "console_window.h"

#include <X11/Shell.h>
#include <X11/StringDefs.h>

int main(int argc, char** argv) {
    console_take_message(argc, argv);
    console_take_locale();
    topLevel = XtVaAppInitialize(&appContext, "VEridivud", nullptr, 0, &argc, argv, nullptr, XtNtitle,
                                 "Zuvelon X3D/VRML Console:", XtNiconName,
                                 "Zuvelon Console:", static_cast<char*>(nullptr));
    console_fit_message();
    console_build_widgets();
    XtRealizeWidget(topLevel);
    XtAppMainLoop(appContext);
    return 0;
}
