// Room for a loaded machine: CTest runs these beside the native tests.
import { configure } from "@testing-library/preact";
import { afterEach } from "vitest";
import { queryClient } from "../ipc/query";

configure({ asyncUtilTimeout: 20000 });

// Each test starts with an empty cache, as a fresh start of the studio does.
afterEach(() => {
  queryClient.clear();
});
