/*
 * Runs the launcher through launcher_lib::run, then exits with status 0.
 */
#include "dispatcher.h"

int main() {
  launcher_lib::run();
  return 0;
}
