// kaven as a library: spray-based colour correction of still images (RSR,
// ACE and KAVEN), with exactly the command line's results.
//
//   #include <kaven/kaven.h>
//
//   const kaven::Sprays sprays = kaven::Sprays::load("sprays.txt");
//   kaven::ImageView view{width, height, 3, 8, rowStride, pixels};  // RGB bytes, top row first
//   kaven::Options options;
//   options.seed = 1;
//   const kaven::Corrected out = kaven::correct(view, sprays, options);
//   // out.kaven, out.ace and out.rsr: images of the input's size and depth, top row first
//
// Every function either does its whole job or throws kaven::Error; none
// prints anything or ends the process. Results depend only on the pixels,
// the sprays and the options (and on the clock when no seed is given), never
// on the thread count or the machine.
#pragma once

#include <kaven/correct.h>
#include <kaven/error.h>
#include <kaven/export.h>
#include <kaven/files.h>
#include <kaven/image.h>
#include <kaven/sprays.h>
#include <kaven/version.h>
