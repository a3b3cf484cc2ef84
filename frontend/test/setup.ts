import { afterEach } from "vitest";
import { cleanup } from "@testing-library/react";
import { resetHeldUpdate } from "../src/state/launcherUpdateState";

afterEach(() => {
  cleanup();
  delete window.__SHELL__;
  resetHeldUpdate();
});
