// The entry of kyv.
#pragma once

namespace kyv::kyvcopy {

int copy_main(int argc, wchar_t** argv);

}  // namespace kyv::kyvcopy
