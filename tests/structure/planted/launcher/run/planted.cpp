// A run source that reaches up into the archive: the source check must name
// this include.
#include "launcher/archive/archive.h"
