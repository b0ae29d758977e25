#pragma once
#include "app/dispatcher.hpp"

namespace vq::canvas {

// workshare_notes_list, workshare_note_save, workshare_note_delete.
void register_note_commands(CommandTable& t);

}  // namespace vq::canvas
