// Where the picture actually is inside its element. A <video> with object-fit: contain
// shows the stream scaled to fit, centred, with bars on two sides; pointer positions are
// sent to the host as fractions of the picture, bars excluded.

// The shown picture's rectangle inside a box of boxWidth x boxHeight, for a stream of
// videoWidth x videoHeight. Null while the stream's size is unknown.
export function pictureRect(boxWidth, boxHeight, videoWidth, videoHeight) {
  if (!(videoWidth > 0 && videoHeight > 0 && boxWidth > 0 && boxHeight > 0)) return null;
  const scale = Math.min(boxWidth / videoWidth, boxHeight / videoHeight);
  const width = videoWidth * scale;
  const height = videoHeight * scale;
  return { x: (boxWidth - width) / 2, y: (boxHeight - height) / 2, width, height };
}

// A point given in the box's coordinates as fractions (0..1) of the picture, or null when it
// falls on a bar or outside.
export function pictureFraction(px, py, rect) {
  if (!rect) return null;
  const x = (px - rect.x) / rect.width;
  const y = (py - rect.y) / rect.height;
  if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) return null;
  return { x, y };
}
