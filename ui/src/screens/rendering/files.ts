// Reading a picked file for the core, which takes pictures as data URLs.
export { readDataUrl } from "../../components/files";
