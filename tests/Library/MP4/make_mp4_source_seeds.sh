#!/bin/sh
# The seeds of fuzz/mp4_source are the ffmpeg-made files of fuzz/iso_reader
# (made by tests/Library/ContainerLibs/MMF/make_iso_reader_seeds.sh).
# Run from the top of the tree.
set -e
mkdir -p fuzz/corpus/mp4_source
cp fuzz/corpus/iso_reader/*.mp4 fuzz/corpus/iso_reader/*.mov fuzz/corpus/mp4_source/
