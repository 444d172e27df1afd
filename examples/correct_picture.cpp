// Corrects one picture with the kaven library and writes the three results
// beside the given prefix, in the picture's own format and with its metadata:
//
//   correct_picture photo.png sprays.txt 1 out/photo
//   -> out/photo_KAVEN.png, out/photo_ACE.png, out/photo_RSR.png
#include <kaven/kaven.h>

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: correct_picture <picture> <spray file> <seed> <output prefix>\n";
    return 2;
  }
  try {
    const kaven::PictureFile picture = kaven::readPicture(argv[1]);
    const kaven::Sprays sprays = kaven::Sprays::load(argv[2]);
    kaven::Options options;
    options.seed = static_cast<std::uint32_t>(std::stoul(argv[3]));
    const kaven::Corrected out = kaven::correct(picture.image().view(), sprays, options);

    const std::string prefix = argv[4];
    const std::string extension = "." + picture.format();
    kaven::writePicture(prefix + "_KAVEN" + extension, out.kaven.view(), &picture);
    kaven::writePicture(prefix + "_ACE" + extension, out.ace.view(), &picture);
    kaven::writePicture(prefix + "_RSR" + extension, out.rsr.view(), &picture);
    std::cout << "kaven " << kaven::version() << ": wrote " << prefix << "_{KAVEN,ACE,RSR}"
              << extension << "\n";
  } catch (const kaven::Error& e) {
    std::cerr << "correct_picture: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
