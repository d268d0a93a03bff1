// placeholder until the first backend lands
namespace backend {}
