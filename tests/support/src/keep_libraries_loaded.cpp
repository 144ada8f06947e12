// Sanitizer builds only: a library is never unloaded. What a library's globals hold stays reachable while it is
// loaded; once ALSA unloads its plugins (and what they pulled in) as the sound library shuts down, the leak checker
// would call that memory leaked, with frames in a module it can no longer name.

extern "C" int dlclose(void* /*handle*/) { return 0; }
