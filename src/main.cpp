#include "lib.h"

int main() {
  launcher_lib::run();
  return 0;
}
