// For the start-up benchmark (bench/bench_startup.sh): when the environment
// variable UPDATEZANTOR_QUIT_AFTER_FIRST_PAINT is set, the program prints
// "first paint" and quits as soon as the function chooser has been painted
// once. Without the variable nothing changes.
#pragma once

class QWidget;

namespace zantor {

void QuitAfterFirstPaintIfAsked(QWidget* view);

}  // namespace zantor
