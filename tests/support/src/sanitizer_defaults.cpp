// Sanitizer builds only: what the test programs take as given from the sanitizers' runtime.

// A library is never unloaded. What a library's globals hold stays reachable while it is loaded; once ALSA unloads
// its plugins (and what they pulled in) as the sound library shuts down, the leak checker would call that memory
// leaked, with frames in a module it can no longer name.
extern "C" int dlclose(void* /*handle*/) { return 0; }

// Memory that other libraries take once and never give back, which is theirs to mend: SRT's start-up (loaded
// with FFmpeg) and OpenSSL's set-up and per-thread state (its error queue, random generator, configuration).
// OpenSSL is built without frame pointers, so the quick stack of its allocation stops inside it and only its
// file can be named: a leaked OpenSSL object of ours is passed by too (they are held by owning pointers).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libsrt-gnutls.so\n"
         "leak:libcrypto.so.3\n";
}
