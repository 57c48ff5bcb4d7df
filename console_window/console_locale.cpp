// The console's locale: taken from the environment the way Xt programs take it, and the message fitted to it
// so that the text area shows every byte of it.
#include "console_window.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <X11/IntrinsicP.h>
#include <X11/StringDefs.h>
#include <X11/Xaw/AsciiText.h>
#include <X11/Xaw/Box.h>
#include <X11/Xresource.h>

void consoleTakeLocale() {
    XtSetLanguageProc(nullptr, nullptr, nullptr);
}

// The multibyte text area refuses a text with a single byte that is no character of the locale and then shows
// nothing; each such byte (a Latin-1 name, a sequence cut short) becomes one replacement character instead.
void consoleReplaceUnreadableBytes() {
    char taken[kMessageBytes + 1];
    memcpy(taken, messageBuffer, sizeof taken);
    char replacement[MB_LEN_MAX];
    mbstate_t state{};
    size_t replacementLength = wcrtomb(replacement, L'\xFFFD', &state);
    if (replacementLength == static_cast<size_t>(-1) || replacementLength > kReplacementMaxBytes) {
        replacement[0] = '?';
        replacementLength = 1;
    }
    size_t length = strlen(taken), in = 0, out = 0;
    mbstate_t shift{};
    while (in < length) {
        size_t n = mbrtowc(nullptr, taken + in, length - in, &shift);
        if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
            memcpy(messageBuffer + out, replacement, replacementLength);
            out += replacementLength;
            in++;
            shift = mbstate_t{};
        } else {
            memcpy(messageBuffer + out, taken + in, n);
            out += n;
            in += n;
        }
    }
    messageBuffer[out] = '\0';
}

// Whether messageText will take its text as multibyte text, read from the resources as the widget will read
// them when it is created.
static bool textIsInternational() {
    String applicationName, applicationClass;
    XtGetApplicationNameAndClass(XtDisplay(topLevel), &applicationName, &applicationClass);
    XrmName names[] = {XrmStringToQuark(applicationName), XrmStringToQuark("mainBox"),
                       XrmStringToQuark("messageText"), XrmStringToQuark(XtNinternational), NULLQUARK};
    XrmClass classes[] = {XrmStringToQuark(applicationClass),
                          XrmStringToQuark(boxWidgetClass->core_class.class_name),
                          XrmStringToQuark(asciiTextWidgetClass->core_class.class_name),
                          XrmStringToQuark(XtCInternational), NULLQUARK};
    XrmRepresentation type;
    XrmValue value;
    if (!XrmQGetResource(XtDatabase(XtDisplay(topLevel)), names, classes, &type, &value))
        return false;
    Boolean international = False;
    XrmValue to{sizeof international, reinterpret_cast<XPointer>(&international)};
    return XtConvertAndStore(topLevel, XrmQuarkToString(type), &value, XtRBoolean, &to) && international;
}

void consoleFitMessage() {
    if (!textIsInternational())
        return;
    if (MB_CUR_MAX > 1) {
        consoleReplaceUnreadableBytes();
        return;
    }
    // Without multibyte characters (the C locale above all) a multibyte text area would refuse every byte
    // above 127, while the byte text area draws each one with its font as it always has: the app-defaults'
    // switch to international text is taken back here, where the same binding in it is replaced. A user's own
    // binding that is more specific still wins.
    XrmDatabase database = XtDatabase(XtDisplay(topLevel));
    XrmPutStringResource(&database, "*messageText.international", "False");
}
