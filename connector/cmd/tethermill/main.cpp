// Entry point: the build identity is fixed here at build time.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::printf("tethermill version %s-%s\n", TM_VERSION, TM_BUILD_NUMBER);
  return 0;
}
