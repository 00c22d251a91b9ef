// libzelto.so is made of the component libraries; this file only anchors the target.
