// The OSS emulations' library files by name: the output looks for them, loads and announces them, and both
// the output and the command runner know them again in a preload list or among the loaded objects.
#pragma once
#include <cstddef>
#include <cstring>

inline constexpr char kEmulationPulseLibrary[] = "libpulsedsp.so";
inline constexpr char kEmulationAlsaLibrary[] = "libaoss.so";

// Which emulation library the file at path (length bytes, perhaps with folders before its name) is, also in
// a version of its own ("libaoss.so.0"): kEmulationPulseLibrary, kEmulationAlsaLibrary, or nullptr.
inline const char* emulationLibraryNamed(const char* path, size_t length) {
    const char* name = path;
    for (size_t i = 0; i < length; i++)
        if (path[i] == '/')
            name = path + i + 1;
    size_t nameLength = length - static_cast<size_t>(name - path);
    const char* const libraries[] = {kEmulationPulseLibrary, kEmulationAlsaLibrary};
    for (const char* library : libraries) {
        size_t n = strlen(library);
        if (nameLength >= n && memcmp(name, library, n) == 0 && (nameLength == n || name[n] == '.'))
            return library;
    }
    return nullptr;
}
