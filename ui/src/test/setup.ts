// Room for a loaded machine: CTest runs these beside the native tests.
import { configure } from "@testing-library/preact";

configure({ asyncUtilTimeout: 20000 });
