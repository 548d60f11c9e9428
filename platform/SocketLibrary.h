#pragma once
// Start-up of the socket library. Sockets need no start-up on this system;
// the call exists so the start routine keeps one place where a platform that
// needs it would do it.
bool InitSocketLibrary();
