// Encoded stream readers (filled in below).
namespace parlowind::ffmpeg {}
