// A shared library named like ours that holds none of our natives, as an
// old or unrelated library of that name would.
extern "C" int impostorLibrary() { return 0; }
