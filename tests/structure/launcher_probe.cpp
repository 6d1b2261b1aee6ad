// Built once per edge of the launcher's dependency rule: PROBE_HEADER is a
// header of another launcher folder, included from a library of the folder
// the probe is linked as. The build must refuse the edges the link lines do
// not allow (the header is not on the include path) and take the others.
#include PROBE_HEADER

int probe_launcher_edge() {
    return 0;
}
