/* The same dialogue written the plain C way, with scanf and printf and no
 * error handling: the yardstick for the instruction count of a whole run. */
#include <stdio.h>

/* Runs the dialogue straight through: the phantom sizes come from the table or the operator, then
   the old values and measured sizes are read, in the order X/0, Z/1, Y/2. */
int main(void) {
  int selection = 0;
  float size[3] = {0};
  float grdunt, grnorm0, grnorm2, measured[3];
  const float sizes[3][3] = {{113, 113, 140}, {113, 140, 113}, {190, 190, 148}};
  printf(
      "Which phantom is in use?\n  1. F2 axially\n  2. F2 vertically\n"
      "  3. ACR phantom\n  4. Other\nPress number to select:  ");
  do {
    /* A failed conversion leaves its text unread, so trying again would loop forever on the same
       characters. */
    if (scanf("%d", &selection) != 1) return 1;
  } while (selection < 1 || selection > 4);
  printf(" Selected %d\n", selection);
  if (selection == 4) {
    printf("Enter the dimensions of the phantom in use [mm]\n");
    printf("  X/0 direction: ");
    scanf("%f", &size[0]);
    printf("  Z/1 direction: ");
    scanf("%f", &size[1]);
    printf("  Y/2 direction: ");
    scanf("%f", &size[2]);
  } else {
    /* Menu numbers start at 1 and rows at 0: selection 3 takes {190, 190, 148}. */
    for (int i = 0; i < 3; ++i) size[i] = sizes[selection - 1][i];
  }
  printf("Give the old gradient normalization values.\n");
  printf("  grdunt:  ");
  scanf("%f", &grdunt);
  printf("  grnorm:  ");
  scanf("%f", &grnorm0);
  printf("  grnorm.002:  ");
  scanf("%f", &grnorm2);
  printf("Measured phantom size in X/0 direction [mm]: ");
  scanf("%f", &measured[0]);
  printf("Measured phantom size in Z/1 direction [mm]: ");
  scanf("%f", &measured[1]);
  printf("Measured phantom size in Y/2 direction [mm]: ");
  scanf("%f", &measured[2]);
  /* Channel 1 alone sets grdunt: 190 mm measured as 188.1 mm turns 2 into 1.98. */
  float new_grdunt = (float)((double)grdunt * measured[1] / size[1]);
  float old_grnorm[3] = {grnorm0, 1.0f, grnorm2};
  printf("New gradient calibration values are:\n");
  printf("  grdunt = %f\n", (double)new_grdunt);
  /* For channel 1 the size ratio and the grdunt ratio cancel, so its factor stays 1 up to
     rounding. */
  for (int i = 0; i < 3; ++i)
    printf("  grnorm[%d] = %f\n", i,
           (double)(float)((double)old_grnorm[i] * size[i] / measured[i] *
                           new_grdunt / grdunt));
  printf("press enter to continue");
  /* The first call takes the line break that scanf left after the last number; the second waits
     for Enter. */
  getchar();
  getchar();
  return 0;
}
