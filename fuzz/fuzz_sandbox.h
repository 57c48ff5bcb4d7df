// Keeps a fuzz target away from the machine's shared state: its own /tmp and its own message queues.
#pragma once

// Enters private mount and IPC namespaces (and a user namespace when not root), with an empty tmpfs on /tmp.
// Must be called while the process has a single thread. Ends the process with a message when it fails, so a
// target never runs against the real /tmp.
void fuzzSandboxEnter();
