import "./styles.css";
import { mountPage } from "./root";

mountPage();
