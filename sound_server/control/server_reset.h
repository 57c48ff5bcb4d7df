// Back to the state of a freshly started server, for the program's start and for tests, benchmarks and fuzz
// targets that drive the server's parts in one process.
#pragma once

// Closes every held source and clears the source table, sourceName, the mix buffer, the pacing bookkeeping
// and the received message. The connections stay as they are: the queue ids and the device descriptor
// belong to whoever set them.
void serverReset();
