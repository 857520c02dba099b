// The one executable of Kestrova: everything it does starts in the entry.
#include "kestrova/app/commands.hpp"
#include "kestrova/entry.hpp"

int main(int argc, char** argv) {
  return kestrova::entry::main(argc, argv, kestrova::app::built_in());
}
