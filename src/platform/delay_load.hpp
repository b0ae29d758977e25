#pragma once
// Libraries of the core that the executable opens when one of their functions
// is first called, the way a Windows build delay-loads a DLL: a start that
// never reaches SQLite, libcurl, ICU, OpenSSL, zlib or Brotli (the MCP stdio
// mode before its first tool call) never maps them. The build generates one
// hidden stub per function the core calls (cmake/delay_load_stubs.cmake);
// the first call of a stub lands in vq_delay_load_resolve, which opens the
// library, binds the stub for good and goes on into the real function.
// Test programs link the libraries as usual and use none of this.
#include <cstddef>

extern "C" {

struct VqDelayLoadSymbol {
  const char* library;  // SONAME
  const char* name;
};

// The generated tables: one row and one slot per stub, the table ending with
// a row of nulls. A slot holds the stub's target: its first-call path until
// resolved, then the library's function.
extern const VqDelayLoadSymbol vq_delay_load_table[];
extern void* vq_delay_load_slots[];

// Opens the library of stub `index`, stores the function in its slot and
// returns it. A library or function that cannot be found ends the process
// with exit code 127 after one line on standard error, as the dynamic loader
// does for a library missing at start.
void* vq_delay_load_resolve(std::size_t index) noexcept;

}
