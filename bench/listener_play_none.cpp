// The comparison's side where its library is not installed: it opens nothing, so its column stays empty.
#include "listener_players.h"

bool openalOpen(std::string* why) {
    *why = "built without OpenAL";
    return false;
}
Voices openalVoices() {
    return Voices();
}
void openalReset() {}
void openalClose() {}
int openalRate() {
    return 0;
}
