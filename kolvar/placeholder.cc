namespace kolvar {}
