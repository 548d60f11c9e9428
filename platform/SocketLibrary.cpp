/*
 * Reports success at once, because sockets here need no start-up.
 */
#include "platform/SocketLibrary.h"

bool InitSocketLibrary() { return true; }
