#include <cstdio>
#include <cstring>

// The desktop application's entry point. The window and the set-up sequence join here with the
// application shell; until then the program answers the smoke check and says what it is.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--vornix-smoke-check") == 0) {
      std::puts(VORNIX_VERSION);
      return 0;
    }
  }
  std::printf("Vornix %s: the libraries are built; the desktop window arrives with the application shell.\n", VORNIX_VERSION);
  return 0;
}
