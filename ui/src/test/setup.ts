// A wait ends on its outcome; its limit only ends a hang. CTest runs these
// beside the native tests on a loaded machine, where a step that takes 0.1 s
// alone has taken over 20 s: no wait sets a shorter one.
import { configure } from "@testing-library/preact";
import { afterEach } from "vitest";
import { queryClient } from "../ipc/query";

configure({ asyncUtilTimeout: 60000 });

// Each test starts with an empty cache, as a fresh start of the studio does.
afterEach(() => {
  queryClient.clear();
});
