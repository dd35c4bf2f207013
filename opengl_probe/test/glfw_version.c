/* Prints "major.minor" of the context that GLFW gives a default hidden window, the same window
 * glpeek opens, so tests compare the module with GLFW's own answer.
 *
 *   glfw_version [--hold TITLE]
 *
 * With --hold the window is titled TITLE and stays open until standard input closes, so a test
 * can see what a lingering window looks like to xwininfo. Exit status 1 when GLFW fails. */
#include <GLFW/glfw3.h>
#include <stdio.h>
#include <string.h>

static void on_error(int kind, const char* description) {
  (void)kind;
  fprintf(stderr, "glfw_version: %s\n", description);
}

int main(int argc, char** argv) {
  const char* title = "glfw_version";
  int hold = argc == 3 && strcmp(argv[1], "--hold") == 0;
  if (hold) title = argv[2];

  glfwSetErrorCallback(on_error);
  if (!glfwInit()) return 1;
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  GLFWwindow* window = glfwCreateWindow(1, 1, title, NULL, NULL);
  if (window == NULL) {
    glfwTerminate();
    return 1;
  }
  printf("%d.%d\n", glfwGetWindowAttrib(window, GLFW_CONTEXT_VERSION_MAJOR),
         glfwGetWindowAttrib(window, GLFW_CONTEXT_VERSION_MINOR));
  fflush(stdout);
  if (hold) {
    while (getchar() != EOF) {
    }
  }
  glfwDestroyWindow(window);
  glfwTerminate();
  return 0;
}
