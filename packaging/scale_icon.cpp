// Writes the window icon in the hicolor sizes the desktop looks for:
//   scale_icon ICON.png OUTDIR NAME SIZE...
// gives OUTDIR/<SIZE>x<SIZE>/apps/NAME.png for each size.
#include <QDir>
#include <QImage>
#include <QString>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: scale_icon ICON.png OUTDIR NAME SIZE...\n");
    return 2;
  }
  const QImage icon(QString::fromLocal8Bit(argv[1]));
  if (icon.isNull()) {
    std::fprintf(stderr, "scale_icon: cannot read %s\n", argv[1]);
    return 1;
  }
  const QString name = QString::fromLocal8Bit(argv[3]);
  for (int i = 4; i < argc; ++i) {
    const int size = QString::fromLatin1(argv[i]).toInt();
    // toInt gives 0 for text that is not a number, so "abc" is refused here along with 0 and
    // negative sizes.
    if (size <= 0) {
      std::fprintf(stderr, "scale_icon: bad size %s\n", argv[i]);
      return 2;
    }
    // One arg call fills both %2 places: 48 gives OUTDIR/48x48/apps.
    const QString folder =
        QStringLiteral("%1/%2x%2/apps").arg(QString::fromLocal8Bit(argv[2])).arg(size);
    // An icon already of the right size is saved without resampling. Others keep their
    // proportions, so a 256 x 128 icon becomes 64 x 32 for size 64.
    const QImage scaled =
        size == icon.width() && size == icon.height()
            ? icon
            : icon.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // mkpath also succeeds when the folder exists, so the program can be run again over its own
    // output.
    if (!QDir().mkpath(folder) || !scaled.save(folder + "/" + name + ".png", "PNG")) {
      std::fprintf(stderr, "scale_icon: cannot write %s\n", qPrintable(folder));
      return 1;
    }
  }
  return 0;
}
