// The stored files that the data readers' inputs name: made in the scratch
// folder on first use, so that an input names them by a fixed relative path.
#ifndef KESSRA_TESTS_FUZZ_READER_FIXTURES_HPP_
#define KESSRA_TESTS_FUZZ_READER_FIXTURES_HPP_

#include <string>

namespace kessra {
namespace fuzz {

// A folder with a.png (5 wide, 4 high, colour) and b.png (3 x 2, grey).
const std::string& ImageFolder();

// A mean file of one 1 x 3 x 4 x 4 blob.
const std::string& MeanFile();

// A folder of HDF5 files with datasets `data` and `label`:
//   rows.h5      data 4 x 3, label 4
//   wide.h5      data 2 x 5, label 2 (rows of another width)
//   short.h5     data 1 x 3, label 1
//   empty.h5     data 0 x 3, label 0
//   no_label.h5  data 3 x 3 alone
//   vector.h5    data 3, label 3 (rows of no extent)
const std::string& Hdf5Folder();

}  // namespace fuzz
}  // namespace kessra

#endif  // KESSRA_TESTS_FUZZ_READER_FIXTURES_HPP_
